# Fails when a Ruby file uses syntax that SketchUp 2019's Ruby 2.5 cannot parse.
# The test machine's newer Ruby parses it all, so each later construct is looked
# for in the parse tree.
require 'ripper'

module SyntaxGate
  NUMBERED_PARAMETER = /\A_[1-9]\z/

  # Names of the constructs newer than Ruby 2.5 found in the source, with their line.
  def self.violations(source)
    tree = Ripper.sexp(source)
    return ['does not parse'] if tree.nil?
    found = []
    walk(tree, found)
    found.uniq
  end

  def self.walk(node, found)
    return unless node.is_a?(Array)
    name = rule(node)
    found << "#{name} (line #{line_of(node) || '?'})" if name
    node.each { |child| walk(child, found) }
  end

  def self.rule(node)
    case node[0]
    when :def, :defs
      body = node.last
      'endless method definition' if body.is_a?(Array) && body[0] == :bodystmt && body[1].is_a?(Array) &&
                                     body[1][0].is_a?(Symbol)
    when :in then 'pattern matching'
    when :args_forward then '... argument forwarding'
    when :var_ref
      'numbered block parameter' if node[1].is_a?(Array) && node[1][0] == :@ident && node[1][1] =~ NUMBERED_PARAMETER
    when :dot2, :dot3 then 'endless or beginless range' if node[1].nil? || node[2].nil?
    when :assoc_new then 'hash shorthand' if node[2].nil?
    when :blockarg then 'anonymous block parameter' if node[1].nil?
    end
  end

  # The first position found under the node, for the message.
  def self.line_of(node)
    return nil unless node.is_a?(Array)
    return node[0] if node.size == 2 && node.all? { |item| item.is_a?(Integer) }
    node.each do |child|
      line = line_of(child)
      return line if line
    end
    nil
  end
end

if $PROGRAM_NAME == __FILE__
  failed = false
  ARGV.each do |path|
    SyntaxGate.violations(File.read(path)).each do |problem|
      warn "#{path}: #{problem}"
      failed = true
    end
  end
  exit(failed ? 1 : 0)
end
